// The control files of the data service and the benchmark service, put into the mount's
// control-file map.
#pragma once

#include "control/control_file_map.h"
#include "data/benchmark_service.h"
#include "data/data_service.h"

namespace qar {

// "/.-locks", "/.-open-files", "/.-qos" and "/.-benchmark". Called with the diagnostics files, before
// the blocked paths of the "block-files" option, which may hide any of them. The files refer to the
// services, which must outlive the map; the benchmark service gets the benchmark file as its result
// callback. Called while the client is built, on one thread; throws only std::bad_alloc.
void registerDataControlFiles(ControlFileMap& map, DataService& dataService, BenchmarkService& benchmarkService);

}  // namespace qar
