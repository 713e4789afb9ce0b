// The receiver of a record parse: runs of contiguous data, their records, and the one fault.
#pragma once

#include <cstdint>

class ParserCallback
{
  public:
    struct RecordData
    {
        uint32_t m_lineNum;
        uint32_t m_addr;
        uint8_t m_dataLen;
        uint8_t m_data[64];
    };

    ParserCallback() {}
    virtual ~ParserCallback();

    virtual bool StartSegment(uint32_t addr);
    virtual bool Data(const RecordData* recData);
    virtual bool FinishSegment(uint32_t addr, uint32_t len);
    virtual void ParseError(unsigned lineNum, const char* str);

  private:
    ParserCallback(const ParserCallback&);
    ParserCallback& operator=(const ParserCallback&);
};
