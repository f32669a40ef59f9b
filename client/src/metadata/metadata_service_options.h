// What the metadata service and its parts are set up with.
#pragma once

#include <chrono>

#include "config/configuration.h"
#include "config/option_defaults.h"

namespace qar {

// Zero lifetimes cache nothing of their kind.
struct MetadataServiceOptions {
  std::chrono::microseconds fileAttributesCacheTimeout = option_defaults::kFileAttributesCacheTimeout.duration();
  std::chrono::microseconds negativeLookupCacheTimeout = option_defaults::kNegativeLookupCacheTimeout.duration();
  std::chrono::microseconds symlinkCacheTimeout = option_defaults::kSymlinkCacheTimeout.duration();
  std::chrono::microseconds statfsCacheTimeout = option_defaults::kStatfsCacheTimeout.duration();
  std::chrono::microseconds xattrCacheTimeout = option_defaults::kXattrCacheTimeout.duration();
  bool cacheAcls = option_defaults::kCacheAcls.yes();
  // Cache the absence of AppleDouble ("._") files without asking the master.
  bool autocacheAppleDouble = option_defaults::kAutocacheAppleDouble.yes();
  // A change notification drops the cached subtree below the changed directory too.
  bool dropCacheSubtreeOnExternalChanges = option_defaults::kDropCacheSubtreeOnExternalChanges.yes();
  // How long the dispatcher waits before it repeats a notification to a busy consumer.
  std::chrono::microseconds metawatchRepeatDelay = option_defaults::kMetawatchRepeatDelay.duration();
  // The bound of the operations that wait for the master on their own.
  std::chrono::microseconds requestTimeout = option_defaults::kRequestTimeout.duration();
  FollowSymlinksMode clientSymlinks = FollowSymlinksMode::kServerDefault;
  bool caseInsensitiveLookup = option_defaults::kCaseInsensitiveLookup.yes();
  // Names go to the kernel in decomposed UTF-8.
  bool decomposePaths = option_defaults::kDecomposePaths.yes();
  bool showQuota = option_defaults::kShowQuota.yes();
  bool showProjectQuota = option_defaults::kShowProjectQuota.yes();
  bool sortReaddir = option_defaults::kSortReaddir.yes();
  // The master's change notices come (`metawatch`): only they tell of names made elsewhere in a
  // directory this client listed, so without them a listing answers no absent name.
  bool changeNotices = option_defaults::kMetawatch.yes();

  // Whether a lookup cache entry of either kind is ever kept.
  bool cachesLookups() const {
    return fileAttributesCacheTimeout.count() > 0 || negativeLookupCacheTimeout.count() > 0;
  }
};

}  // namespace qar
