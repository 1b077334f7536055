#include "storage.hpp"
