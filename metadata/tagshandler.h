#pragma once
// The MakerNote: a vendor's tag directory inside the EXIF block.
class TIETagsHandler {
public:
    void Clear() {}
    void Assign(const TIETagsHandler& /*source*/) {}
};
