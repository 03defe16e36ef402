// Everything of the protocol library in one include.
#pragma once

#include "quorl/base/error.hpp"
#include "quorl/protocol/error.hpp"
#include "quorl/protocol/event.hpp"
#include "quorl/protocol/frame.hpp"
#include "quorl/protocol/message.hpp"
#include "quorl/protocol/paths.hpp"
#include "quorl/protocol/session.hpp"
#include "quorl/protocol/timestamp.hpp"
#include "quorl/protocol/uuid.hpp"
