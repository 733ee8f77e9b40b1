// Stand-in until the HTTP transport lands: nothing to set up yet.
#include "object/http_client.h"

namespace velk::object {

void InitClient(const config_old::Config&) {}

}  // namespace velk::object
