#pragma once

namespace tarvex::host {

const char* Version();

}  // namespace tarvex::host
