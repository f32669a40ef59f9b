#include "metadata/complete_listings.h"

#include <utility>

#include "qar_common/core/divided_path.h"

namespace qar {

CompleteListings::CompleteListings(MetadataCache<LookupCacheEntry>& lookupCache,
                                   const MetadataServiceOptions& options, Clock& clock)
    : lookupCache_(lookupCache),
      clock_(clock),
      negativeLookupCacheTimeout_(options.negativeLookupCacheTimeout),
      on_(options.fileAttributesCacheTimeout.count() > 0 && options.negativeLookupCacheTimeout.count() > 0 &&
          !options.caseInsensitiveLookup && options.changeNotices) {}

bool CompleteListings::absent(const std::string& key, const Caller& caller) {
  if (!on_ || !noticesSubscribed_.load(std::memory_order_acquire) ||
      listingsCount_.load(std::memory_order_acquire) == 0) {
    return false;
  }
  const DividedPath divided = dividePath(key);
  if (divided.name.empty()) return false;
  MutexLock lock(mutex_);
  auto it = listings_.find(divided.directory);
  if (it == listings_.end()) return false;
  const Listing& listing = it->second;
  if (!listing.owner.serves(caller)) return false;
  const Clock::TimePoint now = clock_.now();
  if (now < listing.validUntil && listing.names.count(divided.name) != 0) return false;
  // The negative entry lives no longer than the listing's knowledge, and is refused, the listing then
  // forgotten, when the name was written after the listing, or the directory or an ancestor was
  // dropped or found naming another node since. A lookup that refreshed the directory's attributes
  // (the kernel asks again once its entry time-out passed) tells nothing of its names.
  LookupCacheEntry negative;
  negative.status = kNoSuchFileOrDirectory;
  negative.owner = listing.owner;
  if (now >= listing.validUntil ||
      !lookupCache_.putUnlessAncestorsRenamed(key, std::move(negative),
                                              std::chrono::ceil<std::chrono::microseconds>(listing.validUntil - now),
                                              listing.generation)) {
    listings_.erase(it);
    publishCountsLocked();
    return false;
  }
  return true;
}

void CompleteListings::setNoticesSubscribed(bool subscribed) {
  if (subscribed) forgetAll();
  noticesSubscribed_.store(subscribed, std::memory_order_release);
}

uint64_t CompleteListings::startListing(const std::string& directoryKey) {
  MutexLock lock(mutex_);
  OnTheirWay& onItsWay = onTheirWay_[directoryKey];
  ++onItsWay.count;
  return onItsWay.outdates;
}

void CompleteListings::abandonListing(const std::string& directoryKey) {
  MutexLock lock(mutex_);
  endListingLocked(directoryKey);
}

void CompleteListings::recordListing(const std::string& directoryKey, std::unordered_set<std::string> names,
                                     uint64_t lookupGeneration, uint64_t outdatedAtStart, uint64_t outdatesAtStart,
                                     Clock::TimePoint askedAt, CacheOwner owner) {
  MutexLock lock(mutex_);
  auto onItsWay = onTheirWay_.find(directoryKey);
  const bool madeHereMeanwhile = onItsWay != onTheirWay_.end() && onItsWay->second.outdates != outdatesAtStart;
  endListingLocked(directoryKey);
  // A notification handled while the listing was on its way may report a name the listing lacks, and
  // a name made here meanwhile may have been made after the master listed.
  if (madeHereMeanwhile || outdated_.load() != outdatedAtStart) return;
  Listing& listing = listings_[directoryKey];
  listing.names = std::move(names);
  listing.generation = lookupGeneration;
  listing.validUntil = askedAt + negativeLookupCacheTimeout_;
  listing.owner = owner;
  publishCountsLocked();
}

void CompleteListings::nameJoins(const std::string& directoryKey, const std::string& name,
                                 const std::function<void(Rewrite*)>& writeCaches) {
  if (!on_) {
    writeCaches(nullptr);
    return;
  }
  MutexLock lock(mutex_);
  outdateListingsLocked(directoryKey);
  Rewrite directoryWrite;
  writeCaches(&directoryWrite);
  // The listing stays complete with the new name only when nothing dropped the directory's entry, or
  // made it name another node, since the listing was taken; a lookup that refreshed the same
  // directory's attributes meanwhile, or a name made in it, changed none of its other names.
  auto listing = listings_.find(directoryKey);
  if (listing == listings_.end()) return;
  if (directoryWrite.namesBefore && *directoryWrite.namesBefore <= listing->second.generation) {
    listing->second.names.insert(name);
  } else {
    listings_.erase(listing);
    publishCountsLocked();
  }
}

void CompleteListings::forget(const std::string& directoryKey) {
  // Not skipped when no listing is recorded: one on its way must learn of the name as well.
  if (!on_) return;
  MutexLock lock(mutex_);
  outdateListingsLocked(directoryKey);
  listings_.erase(directoryKey);
  publishCountsLocked();
}

void CompleteListings::forgetAll() {
  MutexLock lock(mutex_);
  listings_.clear();
  publishCountsLocked();
  ++outdated_;
}

void CompleteListings::markMadeHere(const std::string& directoryKey) {
  if (!on_) return;
  MutexLock lock(mutex_);
  madeHere_[directoryKey] = clock_.now() + negativeLookupCacheTimeout_;
  publishCountsLocked();
}

bool CompleteListings::takeMadeHere(const std::string& key, std::string& directory) {
  if (!on_ || madeHereCount_.load(std::memory_order_acquire) == 0) return false;
  DividedPath divided = dividePath(key);
  if (divided.name.empty()) return false;
  MutexLock lock(mutex_);
  auto it = madeHere_.find(divided.directory);
  if (it == madeHere_.end()) return false;
  const bool recent = clock_.now() < it->second;
  madeHere_.erase(it);
  publishCountsLocked();
  if (!recent) return false;
  directory = std::move(divided.directory);
  return true;
}

void CompleteListings::forgetMadeHereBelow(const std::string& key) {
  if (madeHereCount_.load(std::memory_order_acquire) == 0) return;
  MutexLock lock(mutex_);
  std::erase_if(madeHere_, [&](const auto& made) {
    const std::string& directory = made.first;
    return directory.starts_with(key) &&
           (directory.size() == key.size() || key == "/" || directory[key.size()] == '/');
  });
  publishCountsLocked();
}

void CompleteListings::cleanup() {
  MutexLock lock(mutex_);
  const Clock::TimePoint now = clock_.now();
  std::erase_if(listings_, [&](const auto& listing) { return now >= listing.second.validUntil; });
  std::erase_if(madeHere_, [&](const auto& made) { return now >= made.second; });
  publishCountsLocked();
}

void CompleteListings::endListingLocked(const std::string& directoryKey) {
  auto it = onTheirWay_.find(directoryKey);
  if (it != onTheirWay_.end() && --it->second.count == 0) onTheirWay_.erase(it);
}

void CompleteListings::outdateListingsLocked(const std::string& directoryKey) {
  auto it = onTheirWay_.find(directoryKey);
  if (it != onTheirWay_.end()) ++it->second.outdates;
}

void CompleteListings::publishCountsLocked() {
  listingsCount_.store(listings_.size(), std::memory_order_release);
  madeHereCount_.store(madeHere_.size(), std::memory_order_release);
}

}  // namespace qar
