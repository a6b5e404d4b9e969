#pragma once

#include <vorta/hdr.h>

namespace vorta::api {

/// The API's version record: static and constant.
const ModuleVersion& apiVersion();

}  // namespace vorta::api
