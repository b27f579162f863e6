/*
 * Defines the process-wide cloud API argument map that cloud_api.cpp locks and signs.
 */
#include "cloudapi/state.h"

namespace lumaport::cloudapi {

Guarded<config::StrMap> gAPIConfig;

}  // namespace lumaport::cloudapi
