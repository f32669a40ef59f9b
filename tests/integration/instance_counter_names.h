// The instance counters the client reports, as its statistics file shows them (test code only).
#pragma once

namespace qar::instance_counters_test {

// Every "objects.<class>" counter of the client, registered by the file that owns each class.
inline constexpr const char* kInstanceCounterNames[] = {
    "objects.MutexDescriptor",
    "objects.Pool<std::unique_ptr<MutexDescriptor>>::ItemEntry",
    "objects.BlockBuffer",
    "objects.Pool<BlockBuffer>::ItemEntry",
    "objects.ConnectionEventWorker",
    "objects.Pool<ConnectionEventWorker>::ItemEntry",
    "objects.NetworkPacket",
    "objects.MasterProxy::ProxyWorker",
    "objects.DataCacheBlock",
    "objects.Stripe",
    "objects.ConnectionPool::PoolEntry",
    "objects.BlockReader",
    "objects.MultiplexableBlockWriter",
    "objects.ChunkWriter",
    "objects.FileReader::Stream",
    "objects.FileReaderQar",
    "objects.FileReaderS3",
    "objects.MetadataCache<QarVolumeStats>::Entry",
    "objects.MetadataCache<LookupCacheEntry>::Entry",
    "objects.MetadataCache<std::string>::Entry",
    "objects.MetadataCache<XattrCacheEntry>::Entry",
    "objects.RecentWritesCache",
    "objects.RecentWritesCache::Entry",
    "objects.StripeReader",
    "objects.StripeWriter",
    "objects.InodeWriteState",
    "objects.BandwidthLimiter",
    "objects.DescriptorData",
    "objects.BsdLock",
    "objects.DirectorySnapshot",
};

}  // namespace qar::instance_counters_test
