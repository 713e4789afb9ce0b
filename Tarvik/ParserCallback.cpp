// Default bodies of the parse receiver: accept everything, report faults on standard error.

#include "ParserCallback.h"

#include <cstdio>

ParserCallback::~ParserCallback() {}

bool ParserCallback::StartSegment(uint32_t /*addr*/)
{
    return true;
}

bool ParserCallback::Data(const RecordData* /*recData*/)
{
    return true;
}

bool ParserCallback::FinishSegment(uint32_t /*addr*/, uint32_t /*len*/)
{
    return true;
}

void ParserCallback::ParseError(unsigned lineNum, const char* str)
{
    fprintf(stderr, "Error: ");
    if (lineNum != 0)
    {
        fprintf(stderr, "line %u: ", lineNum);
    }
    fprintf(stderr, "%s\n", str);
}
