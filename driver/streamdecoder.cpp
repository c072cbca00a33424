/*
 * Decodes the sensor's unpolled stream frames. Each feed() call appends the new bytes to the
 * buffer, slides a window of one frame length over it and consumes everything it looked at. The
 * buffer keeps only a tail shorter than one frame, to be completed by the next call.
 */
#include "streamdecoder.h"

#include "fieldbytes.h"
#include "serialmodbus.h"

StreamDecoder::Result StreamDecoder::feed(QByteArray const& bytes, int frameLength,
                                          QVector<float>& compensated,
                                          QVector<float>& notCompensated)
{
    Result result;
    answer.append(bytes);
    // Taken once, this pointer stays valid because answer is not changed until the remove after
    // the loop.
    const auto* data = reinterpret_cast<const unsigned char*>(answer.constData());
    int pos = 0;
    while (answer.size() - pos >= frameLength) {
        ++result.passes;
        const unsigned char* frame = data + pos;
        if (frame[0] != 0x20 || frame[1] != 0x4E) {
            pos += 1;
            continue;
        }
        if (!SerialModbus::verifyCRC(reinterpret_cast<const char*>(frame), frameLength)) {
            pos += 2;
            continue;
        }
        compensated.clear();
        notCompensated.clear();
        // A 16-byte frame gives (16 - 4) / 2 = 6 values, all compensated; a 28-byte frame gives
        // 12, where index 6 onward goes to notCompensated.
        const int values = (frameLength - 4) / 2;
        for (int i = 0; i < values; ++i) {
            const double raw = fieldbytes::readI16LE(frame + 2 + 2 * i);
            const float value = static_cast<float>(i % 6 < 3 ? raw / 100.0 : raw / 1000.0);
            (i < 6 ? compensated : notCompensated).append(value);
        }
        result.decoded = true;
        pos += frameLength;
    }
    // The remaining tail is shorter than frameLength, so no complete frame is ever left undecoded.
    answer.remove(0, pos);
    return result;
}
