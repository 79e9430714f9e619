// Placeholder until WebMParser is built: the factory refuses every input.
#include "IVideoContainerParser.h"

IVideoContainerParser* CreateVideoContainerParser(INoxStream*, uint32_t, int, bool) { return nullptr; }
