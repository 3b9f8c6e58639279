// CCITT fax data of a PDF image written as a TIFF file for the TIFF
// reader: the coded data goes out unchanged in a one-strip TIFF whose tags
// say how it is coded.
#include "platform/pdf_parts.h"

#include "platform/global_memory.h"

namespace kavrin::pdf {

void CcittToTiff(const std::vector<uint8_t>& data, QPDFObjectHandle dict, QPDFObjectHandle parms, TStream& out) {
    if (!parms.isDictionary()) parms = QPDFObjectHandle::newDictionary();
    const int64_t k = IntOf(parms.getKey("/K"), 0);
    const bool byteAlign = BoolOf(parms.getKey("/EncodedByteAlign"), false);
    const bool endOfLine = BoolOf(parms.getKey("/EndOfLine"), false);
    const bool blackIs1 = BoolOf(parms.getKey("/BlackIs1"), false);
    const uint32_t columns = Dimension(IntOf(parms.getKey("/Columns"), IntOf(dict.getKey("/Width"), 1728)));
    int64_t rowsValue = IntOf(dict.getKey("/Height"), 0);
    if (rowsValue <= 0) rowsValue = IntOf(parms.getKey("/Rows"), 0);
    const uint32_t rows = Dimension(rowsValue);
    ImageBytes(columns, rows, 1, 1);
    // Every coded row takes at least one bit.
    if (uint64_t{rows} > uint64_t{data.size()} * 8) RaiseIncomplete();

    uint16_t compression = 0;
    uint32_t t4Options = 0;
    if (k < 0 && !byteAlign) {
        compression = 4;  // Group 4
    } else if (k >= 0 && endOfLine) {
        compression = 3;  // Group 3 with EOL codes; fill bits make them byte-aligned
        t4Options = (k > 0 ? 1u : 0u) | (byteAlign ? 4u : 0u);
    } else if (k == 0 && byteAlign) {
        compression = 2;  // modified Huffman, rows byte-aligned, no EOL codes
    } else {
        RaiseError("PDF CCITT image parameters not supported");
    }
    if (data.size() > kMaxBlockSize) RaiseTooLarge();

    struct TEntry {
        uint16_t tag, type;
        uint32_t value;
    };
    std::vector<TEntry> entries = {
        {256, 4, columns},
        {257, 4, rows},
        {258, 3, 1},
        {259, 3, compression},
        // Coded black runs decode as 1s: white-is-zero unless the document
        // says its black is 1.
        {262, 3, blackIs1 ? 1u : 0u},
        {273, 4, 0},  // strip offset, set below
        {277, 3, 1},
        {278, 4, rows},
        {279, 4, static_cast<uint32_t>(data.size())},
    };
    if (compression == 3) entries.push_back({292, 4, t4Options});
    const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    const uint32_t dataOffset = 8 + ifdSize;
    entries[5].value = dataOffset;

    std::vector<uint8_t> head(dataOffset, 0);
    head[0] = 'I';
    head[1] = 'I';
    Put16(&head[2], 42);
    Put32(&head[4], 8);
    Put16(&head[8], static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = &head[10 + 12 * i];
        Put16(e, entries[i].tag);
        Put16(e + 2, entries[i].type);
        Put32(e + 4, 1);
        if (entries[i].type == 3) Put16(e + 8, static_cast<uint16_t>(entries[i].value));
        else Put32(e + 8, entries[i].value);
    }
    out.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
    if (!data.empty()) out.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
}

}  // namespace kavrin::pdf
