/*
 * Compares the free descriptor count with a reserve; zero skips the count.
 */
#include "bridge/descriptor_reserve.hpp"

#include "platform/descriptor_limit.hpp"

namespace vaxo {

bool descriptors_to_spare(std::size_t reserve) { return reserve == 0 || free_descriptor_count() >= reserve; }

}  // namespace vaxo
