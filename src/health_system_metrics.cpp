#include "health_system_metrics.hpp"
