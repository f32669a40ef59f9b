// What this client knows of every name of a directory: the master's listings, the names made here
// since, and the directories made here not yet listed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "metadata/metadata_cache.h"
#include "metadata/metadata_cache_entries.h"
#include "metadata/metadata_service_options.h"
#include "qar_common/core/clock.h"
#include "qar_common/core/mutex.h"
#include "qar_common/core/thread_annotations.h"

namespace qar {

// Complete listings: every name the master listed in a directory, and those this client made in it
// since. A name outside them is absent, answered so with a negative entry put into the lookup cache,
// for no longer than a negative lookup entry put when the listing was asked for would live, and only
// while nothing wrote the name's entry, dropped the directory's or an ancestor's, or found one of
// them naming another node since (the lookup cache's putUnlessAncestorsRenamed decides). Also the
// marks of directories made here: the first unknown name looked up there lists the directory instead.
// See the folder's README for why.
//
// Owns the listings and the marks; holds references to the lookup cache, the options and the clock,
// which must outlive it. Any thread may call any method, many at once; the lookup cache is called
// with this object's mutex held, and calls nothing back. Throws std::bad_alloc only, and what the
// callback of nameJoins throws.
class CompleteListings {
 public:
  using Rewrite = MetadataCache<LookupCacheEntry>::Rewrite;

  CompleteListings(MetadataCache<LookupCacheEntry>& lookupCache, const MetadataServiceOptions& options,
                   Clock& clock);
  CompleteListings(const CompleteListings&) = delete;
  CompleteListings& operator=(const CompleteListings&) = delete;

  // Whether listings are kept at all: both lookup lifetimes above 0, case-sensitive lookups (folded
  // keys would need folded names as well) and change notices on.
  bool on() const { return on_; }
  // The master takes the root's change subscription (true), or it is being asked again after a new
  // registration, or was refused (false). Only while it holds do listings answer absent names: a
  // master that sends no notices would leave a name made elsewhere missing here for the listing's
  // whole lifetime. Every listing goes when it starts to hold, since notices may have been lost
  // before.
  void setNoticesSubscribed(bool subscribed) EXCLUDES(mutex_);
  // Advanced by every change notice: a listing asked for before one is not recorded. Taken with the
  // caches' generations before the master is asked.
  uint64_t outdated() const { return outdated_.load(); }

  // True when the listing of the key's directory shows the key's name absent to `caller` (the listing
  // answers only whom the master listed it for, see CacheOwner); a negative entry then holds the
  // answer. A listing found stale is forgotten.
  bool absent(const std::string& key, const Caller& caller) EXCLUDES(mutex_);

  // A listing of the directory is asked for: from now until it is recorded or abandoned, a name made
  // here in the directory outdates it. Returns the count to give recordListing.
  uint64_t startListing(const std::string& directoryKey) EXCLUDES(mutex_);
  // The listing asked for failed.
  void abandonListing(const std::string& directoryKey) EXCLUDES(mutex_);
  // Keeps the listing unless a change notice came since `outdatedAtStart` (outdated()) or a name was
  // made here in the directory since startListing returned `outdatesAtStart`; it answers until the
  // negative-lookup lifetime has passed since `askedAt`. `lookupGeneration` is the lookup cache's
  // generation taken before the master was asked.
  void recordListing(const std::string& directoryKey, std::unordered_set<std::string> names,
                     uint64_t lookupGeneration, uint64_t outdatedAtStart, uint64_t outdatesAtStart,
                     Clock::TimePoint askedAt, CacheOwner owner) EXCLUDES(mutex_);

  // A name is made here in the directory: runs `writeCaches` (given where to record the drop of the
  // directory's entry, or null when listings are off) so that no answer from the directory's listing
  // falls between the name's entry and the name joining the listing. The listing gains the name
  // unless the directory's entry was dropped or made to name another node since it was taken; it is
  // forgotten then.
  void nameJoins(const std::string& directoryKey, const std::string& name,
                 const std::function<void(Rewrite*)>& writeCaches) EXCLUDES(mutex_);
  // The directory holds a name its listing lacks; a listing of it on its way is not to be recorded.
  void forget(const std::string& directoryKey) EXCLUDES(mutex_);
  // A change notice: every listing goes, and none on its way is recorded.
  void forgetAll() EXCLUDES(mutex_);

  // mkdir made the directory here.
  void markMadeHere(const std::string& directoryKey) EXCLUDES(mutex_);
  // For a lookup of `key` that the caches cannot answer: true, with the key's directory in
  // `directory`, when this client made that directory within the negative-lookup lifetime and has
  // not listed it since. The mark goes either way: should a listing go stale, later names are looked
  // up one by one.
  bool takeMadeHere(const std::string& key, std::string& directory) EXCLUDES(mutex_);
  // The directory `key` names and those below it are gone from there (removed, moved away or over):
  // a directory made there later, here or elsewhere, is not one this client made.
  void forgetMadeHereBelow(const std::string& key) EXCLUDES(mutex_);

  // Erases the listings and marks whose time is over.
  void cleanup() EXCLUDES(mutex_);

 private:
  struct Listing {
    std::unordered_set<std::string> names;
    uint64_t generation = 0;
    Clock::TimePoint validUntil{};
    CacheOwner owner;
  };
  // The listings of one directory asked for and not yet come or failed: how many, and how many
  // times a name made here in the directory outdated them. The entry lives while one is on its way.
  struct OnTheirWay {
    size_t count = 0;
    uint64_t outdates = 0;
  };

  void endListingLocked(const std::string& directoryKey) REQUIRES(mutex_);
  void outdateListingsLocked(const std::string& directoryKey) REQUIRES(mutex_);
  // Publishes the sizes of the listings and of the marks to the lookups' lock-free check; after every
  // change of either.
  void publishCountsLocked() REQUIRES(mutex_);

  MetadataCache<LookupCacheEntry>& lookupCache_;
  Clock& clock_;
  const std::chrono::microseconds negativeLookupCacheTimeout_;
  const bool on_;
  std::atomic<bool> noticesSubscribed_{false};
  Mutex mutex_;
  // Keyed by the directory's lookup key.
  std::unordered_map<std::string, Listing> listings_ GUARDED_BY(mutex_);
  // Until when a first listing of a directory made here is worth its cost (a directory filled
  // meanwhile by others could be long).
  std::unordered_map<std::string, Clock::TimePoint> madeHere_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, OnTheirWay> onTheirWay_ GUARDED_BY(mutex_);
  // Advanced under mutex_, read without it.
  std::atomic<uint64_t> outdated_{0};
  // The sizes of listings_ and madeHere_, written under mutex_ and read without it: a lookup missing
  // the caches takes the mutex only when either holds something. A stale zero costs at most the
  // master request that the listing or the mark would have answered.
  std::atomic<size_t> listingsCount_{0};
  std::atomic<size_t> madeHereCount_{0};
};

}  // namespace qar
