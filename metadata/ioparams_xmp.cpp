#include "metadata/ioparams.h"

void TIOParams::setXMP_Info(const std::string& v)
{
    fXMP_Info = v;
    fDict.Remove("XMP");
}
