#pragma once

#include "outcome/outcome.h"

namespace tarvex::engine {

// The engine raises the typed outcome the fronts read; these are its words for it.
using outcome::Kind;
using outcome::ReplyFault;
using outcome::SendOutcome;
using outcome::Stage;
using outcome::StartupRefusal;
using outcome::Wait;

}  // namespace tarvex::engine
