#include "agentdesktop/sessions.hpp"
