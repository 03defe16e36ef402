// Old location, kept until every app file includes quorl/base/secret.hpp.
#pragma once
#include "quorl/base/secret.hpp"
