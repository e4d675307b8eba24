#include "read_bio_file.h"

#include <gtest/gtest.h>
