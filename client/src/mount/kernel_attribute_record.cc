#include "mount/kernel_attribute_record.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace qar {

KernelAttributeRecord::KernelAttributeRecord(const Clock& clock, const KernelCacheTimeouts& kernel)
    : clock_(&clock), remembered_(rememberedFor(kernel)), namesOutlastAttributes_(kernel.entries > kernel.attributes) {}

std::chrono::nanoseconds KernelAttributeRecord::rememberedFor(const KernelCacheTimeouts& kernel) {
  // Time-outs beyond a year are as good as never: the sum stays far from the range's end.
  constexpr double kYear = 365.0 * 24 * 3600;
  const double given = std::max(kernel.attributes, kernel.entries);
  const double longest = given >= 0 ? std::min(given, kYear) : 0.0;
  const std::chrono::duration<double> twice(2 * longest);
  return std::max<std::chrono::nanoseconds>(kLeastRemembered,
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(twice));
}

void KernelAttributeRecord::told(const std::string& path, uint32_t inode, uint64_t length, uint32_t mtime) {
  const Clock::TimePoint now = clock_->now();
  MutexLock lock(mutex_);
  told_[inode] = Told{length, mtime, now};
  names_[path] = Named{Told{length, mtime, now}, inode};
  if (std::max(told_.size(), names_.size()) >= pruneAt_) pruneLocked(now);
}

void KernelAttributeRecord::opened(uint64_t descriptor, const std::string& path, uint32_t inode) {
  MutexLock lock(mutex_);
  descriptors_[descriptor] = Opened{path, inode, std::nullopt};
}

void KernelAttributeRecord::released(uint64_t descriptor) {
  MutexLock lock(mutex_);
  descriptors_.erase(descriptor);
}

void KernelAttributeRecord::openedThrough(uint64_t descriptor, uint64_t node) {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  if (it != descriptors_.end()) it->second.node = node;
}

KernelAttributeRecord::KernelCopies KernelAttributeRecord::kernelCopiesOfOpenFile(uint64_t descriptor) const {
  MutexLock lock(mutex_);
  KernelCopies copies;
  const auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return copies;
  copies.ownNodeKnown = it->second.node.has_value();
  const uint32_t inode = it->second.inode;
  for (const auto& [unused, opened] : descriptors_) {
    if (opened.inode != inode) continue;
    if (opened.node) {
      if (std::find(copies.nodes.begin(), copies.nodes.end(), *opened.node) == copies.nodes.end()) {
        copies.nodes.push_back(*opened.node);
      }
    } else if (std::find(copies.namesWithoutNode.begin(), copies.namesWithoutNode.end(), opened.path) ==
               copies.namesWithoutNode.end()) {
      copies.namesWithoutNode.push_back(opened.path);
    }
  }
  return copies;
}

std::optional<uint64_t> KernelAttributeRecord::descriptorOpenedThrough(uint64_t node) const {
  // The kernel revalidates a name by a lookup only once its entry times out; until then it asks for
  // the attributes of the node the name led to, and within the attributes' own time-out it would
  // have shown them anyway.
  if (namesOutlastAttributes_) return std::nullopt;
  MutexLock lock(mutex_);
  for (const auto& [descriptor, opened] : descriptors_) {
    if (opened.node == node) return descriptor;
  }
  return std::nullopt;
}

void KernelAttributeRecord::truncatedThrough(uint64_t descriptor) {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return;
  const Opened& opened = it->second;
  told_.erase(opened.inode);
  auto name = names_.find(opened.path);
  if (name != names_.end() && name->second.inode == opened.inode) names_.erase(name);
}

void KernelAttributeRecord::writtenThrough(uint64_t descriptor, uint64_t kernelEnd) {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(descriptor);
  if (it == descriptors_.end()) return;
  const Opened& opened = it->second;
  const Clock::TimePoint now = clock_->now();
  // A file or name the kernel was told nothing of has the length the kernel made itself: the
  // file's own, grown by the write.
  auto told = told_.find(opened.inode);
  if (told != told_.end()) grow(told->second, kernelEnd, now);
  // Only the node of the name the descriptor was opened under grows.
  auto name = names_.find(opened.path);
  if (name != names_.end() && name->second.inode == opened.inode) grow(name->second, kernelEnd, now);
}

void KernelAttributeRecord::grow(Told& told, uint64_t kernelEnd, Clock::TimePoint now) {
  told.length = std::max(told.length, kernelEnd);
  told.at = now;
  told.written = true;
}

KernelAttributeRecord::AtOpen KernelAttributeRecord::atOpen(const std::string& path, uint32_t inode, uint64_t length,
                                                            uint32_t mtime) const {
  MutexLock lock(mutex_);
  auto name = names_.find(path);
  // The name's node holds what it was told of another file, whose length the kernel reads up to.
  if (name != names_.end() && name->second.inode != inode) return AtOpen{true, true};
  if (name == names_.end() && mayHaveBeenDroppedLocked()) return AtOpen{true, true};
  if (name != names_.end()) return compare(name->second, length, mtime);
  return atOpenLocked(inode, length, mtime);
}

KernelAttributeRecord::AtOpen KernelAttributeRecord::atOpenLocked(uint32_t inode, uint64_t length,
                                                                  uint32_t mtime) const {
  auto it = told_.find(inode);
  if (it == told_.end()) {
    const bool mayHaveBeenDropped = mayHaveBeenDroppedLocked();
    return AtOpen{mayHaveBeenDropped, mayHaveBeenDropped};
  }
  return compare(it->second, length, mtime);
}

KernelAttributeRecord::AtOpen KernelAttributeRecord::compare(const Told& told, uint64_t length, uint32_t mtime) {
  const bool otherTime = !told.written && told.mtime != mtime;
  return AtOpen{told.length != length || otherTime, told.length != length};
}

bool KernelAttributeRecord::mayHaveBeenDroppedLocked() const {
  // The cap may have dropped what the kernel still keeps.
  return newestEvicted_ && clock_->now() - *newestEvicted_ <= remembered_;
}

void KernelAttributeRecord::pruneLocked(Clock::TimePoint now) {
  std::erase_if(told_, [&](const auto& entry) { return now - entry.second.at > remembered_; });
  std::erase_if(names_, [&](const auto& entry) { return now - entry.second.at > remembered_; });
  if (told_.size() >= kMostKept) evictOldestLocked(told_);
  if (names_.size() >= kMostKept) evictOldestLocked(names_);
  // Pruning again only once a table doubled, or reached the cap, keeps the cost per call constant.
  pruneAt_ = std::min(kMostKept, std::max(kFirstPrune, std::max(told_.size(), names_.size()) * 2));
}

template <typename Table>
void KernelAttributeRecord::evictOldestLocked(Table& table) {
  std::vector<std::pair<Clock::TimePoint, typename Table::key_type>> byAge;
  byAge.reserve(table.size());
  for (const auto& [key, entry] : table) byAge.emplace_back(entry.at, key);
  const auto kept = byAge.end() - static_cast<std::ptrdiff_t>(kMostKept / 2);
  std::nth_element(byAge.begin(), kept, byAge.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  Clock::TimePoint newest = newestEvicted_.value_or(Clock::TimePoint::min());
  for (auto it = byAge.begin(); it != kept; ++it) {
    newest = std::max(newest, it->first);
    table.erase(it->second);
  }
  newestEvicted_ = newest;
}

}  // namespace qar
