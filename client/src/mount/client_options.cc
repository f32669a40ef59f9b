#include "mount/client_options.h"
#include "mount/data_options.h"

#include <unistd.h>

#include "qar_common/core/exceptions.h"

namespace qar {

ClientEnvironment::Options clientEnvironmentOptions(const Configuration& c) {
  ClientEnvironment::Options options;
  options.histogramBucketWidth = c.histogramBucketSize;
  options.histogramBucketCount = static_cast<size_t>(c.histogramBucketCount);
  options.socketBufferSize = c.socketBufferSize.count();
  options.extraConnectionsPerSecond = c.maxSwiftReadConnectionsPerSecond;
  options.extraConnectionsBurst = c.maxSwiftReadConnectionsBurst;
  return options;
}

MasterLogin::Options masterLoginOptions(const Configuration& c) {
  MasterLogin::Options options;
  options.user = c.user;
  options.password = c.password;
  options.mountPoint = c.mountPoint;
  options.subfolder = c.subfolder;
  options.localHostname = c.localHostname;
  options.registrationFlags = &c.registrationFlags;
  options.useKerberos = c.useKerberos;
  options.masterNetbiosName = c.masterNetbiosName;
  options.useTls = c.useTls;
  options.tlsCaDir = c.tlsCaDir;
  options.tlsCaFile = c.tlsCaFile;
  options.masterConnectTimeout = c.masterConnectTimeout;
  options.requestTimeout = c.requestTimeout;
  return options;
}

MasterConnection::Options masterConnectionOptions(const Configuration& c) {
  MasterConnection::Options options = MasterConnection::defaultOptions();
  options.host = c.host;
  options.port = static_cast<uint16_t>(c.port);
  options.login = masterLoginOptions(c);
  options.delayedInit = c.delayedInit;
  options.keepRetryingAuth = c.keepRetryingAuth;
  options.socket.bufferSize = c.socketBufferSize.count();
  return options;
}

MasterClient::Options masterClientOptions(const Configuration& c) {
  MasterClient::Options options;
  options.connection = masterConnectionOptions(c);
  options.clientSymlinks = c.clientSymlinks;
  options.caseInsensitiveLookup = c.caseInsensitiveLookup;
  options.allowChangingPermissions = c.allowChangingPermissions;
  options.metawatchEnabled = c.metawatchEnabled;
  return options;
}

MetadataService::Options metadataServiceOptions(const Configuration& c) {
  MetadataService::Options options;
  options.fileAttributesCacheTimeout = c.fileAttributesCacheTimeout;
  options.negativeLookupCacheTimeout = c.negativeLookupCacheTimeout;
  options.symlinkCacheTimeout = c.symlinkCacheTimeout;
  options.statfsCacheTimeout = c.statfsCacheTimeout;
  options.xattrCacheTimeout = c.xattrCacheTimeout;
  options.cacheAcls = c.cacheAcls;
  options.autocacheAppleDouble = c.autocacheAppleDouble;
  options.dropCacheSubtreeOnExternalChanges = c.dropCacheSubtreeOnExternalChanges;
  options.metawatchRepeatDelay = c.metawatchRepeatDelay;
  options.requestTimeout = c.requestTimeout;
  options.clientSymlinks = c.clientSymlinks;
  options.caseInsensitiveLookup = c.caseInsensitiveLookup;
  options.decomposePaths = c.decomposePaths;
  options.showQuota = c.showQuota;
  options.showProjectQuota = c.showProjectQuota;
  options.sortReaddir = c.sortReaddir;
  return options;
}

MasterProxy::Options masterProxyOptions(const Configuration& c) {
  MasterProxy::Options options;
  options.unixSocketDir = c.masterProxyUnixSocketDir;
  options.unixSocketMode = c.masterProxyUnixSocketMode;
  options.requestTimeout = c.requestTimeout;
  options.decomposePaths = c.decomposePaths;
  options.clientUid = ::getuid();
  return options;
}

QarServices::Options qarServicesOptions(const UnixConfiguration& c) {
  QarServices::Options options;
  options.configuration = &c;
  options.environment = clientEnvironmentOptions(c);
  options.master = masterClientOptions(c);
  options.metadata = metadataServiceOptions(c);
  options.data = dataServiceOptions(c);
  options.benchmark = benchmarkServiceOptions(c);
  options.masterProxy = masterProxyOptions(c);
  return options;
}

const UnixConfiguration& publishedConfiguration() {
  const auto* configuration = dynamic_cast<const UnixConfiguration*>(gConfiguration.get());
  if (configuration == nullptr) {
    throw Exception("The client's services need the FUSE client's configuration record");
  }
  return *configuration;
}

}  // namespace qar
