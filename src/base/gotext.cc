#include "base/gotext.h"
