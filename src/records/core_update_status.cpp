/*
 * Supplies the idle default and writes a status through the field table, after fitting its values
 * to the interface.
 */
#include "records/core_update_status.h"

#include "records/interface_fit.h"

namespace tavik {
CoreUpdateStatus default_core_update_status() {
  return CoreUpdateStatus{.status = "idle", .message = kDefaultCoreUpdateMessage};
}

nlohmann::ordered_json serialize_core_update_status(const CoreUpdateStatus& status) {
  return write_record(fit_core_update_status(status), kCoreUpdateStatusTable);
}

}  // namespace tavik
