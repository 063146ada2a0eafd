#include "metadata/ioparams.h"

void TIOParams::setXMP_Info(const std::string& v)
{
    fXMP_Info = v;
    fDict.Remove("XMP");
}

std::string TIOParams::ReadIPTCField(int, int) const
{
    return "";
}
