// Old location, kept until every app file includes quorl/base/error.hpp.
#pragma once
#include "quorl/base/error.hpp"
