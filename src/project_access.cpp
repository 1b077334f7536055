#include "project_access.hpp"
