#pragma once

#include <QByteArray>
#include <QVector>

// The sensor's stream frames, sent without being polled:
//
//   byte 0      0x20                  header
//   byte 1      0x4E                  header
//   bytes 2-13  six int16, low byte first: forces 1-3 in 0.01 N, then
//               moments 1-3 in 0.001 N m (the compensated wrench)
//   bytes 14-25 (28-byte frame only) the same six, not compensated
//   last two    CRC (Modbus) of every byte before it, low byte first
//
// 16 bytes at 19200 baud, 28 at 115200. The decoder collects bytes between
// calls and decodes every complete frame at once; bytes that are no frame are
// dropped: one byte that is not 0x20, one when the second is not 0x4E (a
// stray 0x20 before a header then costs no frame), two when the CRC fails.
class StreamDecoder
{
public:
    struct Result
    {
        int passes = 0;       // frame-length windows looked at (the watchdog counts them)
        bool decoded = false; // at least one valid frame
    };

    // Appends `bytes` and decodes with frames of `frameLength` bytes. A valid
    // frame replaces both vectors (values in N and N m); a 16-byte frame
    // leaves the not-compensated one empty.
    Result feed(QByteArray const& bytes, int frameLength, QVector<float>& compensated,
                QVector<float>& notCompensated);
    void clear() { answer.clear(); }
    int buffered() const { return answer.size(); }

private:
    QByteArray answer;
};
