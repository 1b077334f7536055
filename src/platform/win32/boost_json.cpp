// Boost.JSON built from its source: Debian ships its compiled library for Linux only.
#include <boost/json/src.hpp>
