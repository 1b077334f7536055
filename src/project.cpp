#include "project.hpp"
