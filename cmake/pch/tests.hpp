// The test programs' shared headers: the library set plus the test framework.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "library.hpp"
