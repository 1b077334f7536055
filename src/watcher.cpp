#include "watcher.hpp"
