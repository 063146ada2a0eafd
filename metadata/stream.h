#pragma once
// Byte streams: a RAM stream over a byte vector and a file stream. Reads past the
// end return fewer bytes; ReadExact throws EStreamError instead.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to count bytes; returns how many were read.
    virtual size_t Read(void* buffer, size_t count) = 0;
    // Writes count bytes; returns how many were written.
    virtual size_t Write(const void* buffer, size_t count) = 0;
    virtual int64_t Position() const = 0;
    virtual void SetPosition(int64_t pos) = 0;
    virtual int64_t Size() const = 0;
    // Lends up to count bytes at the current position straight from memory the
    // stream holds, and moves past them: no copy. Returns nullptr (got 0) when the
    // stream holds no such bytes; Read then serves. The bytes stay valid while the
    // stream lives and is not written to. A stream whose Contents lie in memory
    // lends from them.
    virtual const uint8_t* Lend(size_t count, size_t& got)
    {
        const uint8_t* all = Contents();
        const int64_t pos = Position();
        const int64_t rest = all ? Size() - pos : 0;
        got = rest > 0 ? static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), rest)) : 0;
        if (got == 0) return nullptr;
        SetPosition(pos + static_cast<int64_t>(got));
        return all + pos;
    }

    // Reads count bytes into buffer as Read does and, in the same call where the
    // stream can, up to aheadCount of the bytes after them into ahead (gotAhead
    // says how many; 0 when the stream reads no further than asked). The
    // position moves past everything read.
    virtual size_t ReadAhead(void* buffer, size_t count, void* ahead, size_t aheadCount, size_t& gotAhead)
    {
        (void)ahead;
        (void)aheadCount;
        gotAhead = 0;
        return Read(buffer, count);
    }
    // Every byte of the stream, when they all lie in memory (Size() of them);
    // nullptr otherwise.
    virtual const uint8_t* Contents() const { return nullptr; }

    int64_t Remaining() const
    {
        const int64_t r = Size() - Position();
        return r > 0 ? r : 0;
    }
    void ReadExact(void* buffer, size_t count)
    {
        if (Read(buffer, count) != count) throw EStreamError("Stream read error");
    }
    void WriteExact(const void* buffer, size_t count)
    {
        if (Write(buffer, count) != count) throw EStreamError("Stream write error");
    }
    uint8_t ReadByte()
    {
        uint8_t b;
        ReadExact(&b, 1);
        return b;
    }
    void WriteByte(uint8_t b) { WriteExact(&b, 1); }
    // Copies count bytes (all remaining when count < 0) from source; returns the number copied.
    int64_t CopyFrom(TStream& source, int64_t count);
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> bytes) : fData(std::move(bytes)) {}
    TMemoryStream(const uint8_t* data, size_t size) : fData(data, data + size) {}

    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Position() const override { return fPos; }
    void SetPosition(int64_t pos) override { fPos = pos < 0 ? 0 : static_cast<size_t>(pos); }
    int64_t Size() const override { return static_cast<int64_t>(fData.size()); }
    const uint8_t* Contents() const override { return fData.data(); }

    void SetSize(size_t size)
    {
        fData.resize(size);
        if (fPos > size) fPos = size;
    }
    void Clear()
    {
        fData.clear();
        fPos = 0;
    }
    uint8_t* Memory() { return fData.data(); }
    const uint8_t* Memory() const { return fData.data(); }
    std::vector<uint8_t>& Bytes() { return fData; }
    const std::vector<uint8_t>& Bytes() const { return fData; }

private:
    std::vector<uint8_t> fData;
    size_t fPos = 0;
};

// A read-only view of bytes owned elsewhere.
class TBufferStream : public TStream {
public:
    TBufferStream(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void*, size_t) override { return 0; }
    int64_t Position() const override { return static_cast<int64_t>(fPos); }
    void SetPosition(int64_t pos) override { fPos = pos < 0 ? 0 : static_cast<size_t>(pos); }
    int64_t Size() const override { return static_cast<int64_t>(fSize); }
    const uint8_t* Contents() const override { return fData; }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
};

// Pieces of another stream read one after another as one stream (the payloads
// of a block that a file splits over several segments). Read-only; the pieces
// are read where they lie, when they are read.
class TJoinedStream : public TStream {
public:
    struct Piece {
        int64_t offset = 0;
        int64_t length = 0;
    };
    TJoinedStream(TStream& base, std::vector<Piece> pieces);
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void*, size_t) override { return 0; }
    int64_t Position() const override { return fPos; }
    void SetPosition(int64_t pos) override { fPos = std::clamp<int64_t>(pos, 0, fSize); }
    int64_t Size() const override { return fSize; }

private:
    TStream& fBase;
    std::vector<Piece> fPieces;
    std::vector<int64_t> fStarts; // where each piece starts in this stream
    int64_t fSize = 0;
    int64_t fPos = 0;
};

class TFileStream : public TStream {
public:
    enum Mode { OpenRead, OpenReadWrite, Create };
    // Throws EStreamError when the file cannot be opened.
    TFileStream(const std::filesystem::path& path, Mode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Position() const override;
    void SetPosition(int64_t pos) override;
    int64_t Size() const override;
    // Flushes the C library's buffer and the system's cache to the disk.
    bool Flush();
    FILE* Handle() { return fFile; }

private:
    FILE* fFile = nullptr;
};
