/*
 * Three of the four control files are created here and handed over to the map; the one for
 * "/.-qos" is supplied by the data service instead.
 */
#include "data/data_control_files.h"

#include <memory>

#include "data/benchmark_special_file.h"
#include "data/locks_special_file.h"
#include "data/open_files_special_file.h"

namespace qar {

void registerDataControlFiles(ControlFileMap& map, DataService& dataService, BenchmarkService& benchmarkService) {
  map.insert("/.-locks", std::make_unique<LocksSpecialFile>(dataService));
  map.insert("/.-open-files", std::make_unique<OpenFilesSpecialFile>(dataService));
  map.insert("/.-qos", dataService.getQosSpecialFile());
  map.insert("/.-benchmark", std::make_unique<BenchmarkSpecialFile>(benchmarkService));
}

}  // namespace qar
