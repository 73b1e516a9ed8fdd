// The room left under the descriptor limit: exact, so that a reserve of
// descriptors means what it says, also when freed numbers lie below the
// highest one in use (where the quick look at the highest numbers cannot
// tell and the descriptors are counted).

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
    EXPECT_TRUE(descriptors_free(spare));
    EXPECT_FALSE(descriptors_free(spare + 1));

    std::vector<UniqueFd> opened;
    for (std::size_t i = 0; i < spare; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(free_descriptor_count(), 0u);
    EXPECT_TRUE(descriptors_free(0));
    EXPECT_FALSE(descriptors_free(1));
    if (spare < 2) continue;
    // One number freed at the top, one below numbers still in use.
    opened.front().reset();
    opened.back().reset();
    EXPECT_EQ(free_descriptor_count(), 2u);
    EXPECT_TRUE(descriptors_free(2));
    EXPECT_FALSE(descriptors_free(3));
  }
}

}  // namespace
}  // namespace vaxo
