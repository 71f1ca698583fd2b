// Library-wide globals.
#include "zolv_dsp.h"

namespace ZOLV {

GlobalState* gGlobal = nullptr;

} // namespace ZOLV
