// The room left under the descriptor limit: exact, so that a reserve of
// descriptors means what it says, also when freed numbers lie below the
// highest one in use.

#include "platform/descriptor_limit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/faults.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {
namespace {

TEST(DescriptorLimit, FreeDescriptorsAreTheRoomLeftUnderTheSoftLimit) {
  for (std::size_t spare : {0u, 1u, 7u, 300u}) {
    SCOPED_TRACE("room for " + std::to_string(spare));
    test::DescriptorLimit limit(spare);
    EXPECT_EQ(free_descriptor_count(), spare);
    // Numbers freed below the highest open one count as room too.
    std::vector<UniqueFd> opened;
    for (std::size_t i = 0; i < spare; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(free_descriptor_count(), 0u);
    if (spare < 2) continue;
    opened.front().reset();
    opened.back().reset();
    EXPECT_EQ(free_descriptor_count(), 2u);
  }
}

}  // namespace
}  // namespace vaxo
