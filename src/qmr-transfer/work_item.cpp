// The records of work_item.hpp are plain data; this unit keeps the header compiled on its own.
#include "qmr-transfer/work_item.hpp"
