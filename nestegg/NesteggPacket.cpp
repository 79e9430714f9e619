// The packet queries of the API.
#include <cstdlib>

#include "NesteggInternal.h"

extern "C" {

// The frame table is part of the record and goes with it, but the additions and the payload are
// separate allocations and must be freed first, while the record still holds their pointers.
// Pointers handed out by the data queries die here.
void nestegg_free_packet(nestegg_packet* packet) {
    if (packet == nullptr) return;
    NeFreeAdditions(packet->additions);
    NeFreeBuffer(packet->data);
    std::free(packet);
}

int nestegg_packet_track(nestegg_packet* packet, unsigned int* track) {
    if (packet == nullptr || track == nullptr) return -1;
    *track = packet->track;
    return 0;
}

int nestegg_packet_tstamp(nestegg_packet* packet, uint64_t* tstamp) {
    if (packet == nullptr || tstamp == nullptr) return -1;
    *tstamp = packet->timestamp;
    return 0;
}

int nestegg_packet_count(nestegg_packet* packet, unsigned int* count) {
    if (packet == nullptr || count == nullptr) return -1;
    *count = packet->frameCount;
    return 0;
}

// Nothing is copied: the caller gets a pointer into the packet's payload, good until the packet is
// freed. With frames {0, 100} and {100, 50}, item 1 yields data + 100 and length 50.
int nestegg_packet_data(nestegg_packet* packet, unsigned int item, unsigned char** data, size_t* length) {
    if (packet == nullptr || data == nullptr || length == nullptr || item >= packet->frameCount) return -1;
    *data = packet->data.data + packet->frames[item].offset;
    *length = packet->frames[item].size;
    return 0;
}

// A block without the element gives -1, which keeps it apart from a stored padding of 0.
int nestegg_packet_discard_padding(nestegg_packet* packet, int64_t* discard_padding) {
    if (packet == nullptr || discard_padding == nullptr || !packet->hasDiscardPadding) return -1;
    *discard_padding = packet->discardPadding;
    return 0;
}

int nestegg_packet_duration(nestegg_packet* packet, uint64_t* duration) {
    if (packet == nullptr || duration == nullptr || !packet->hasDuration) return -1;
    *duration = packet->duration;
    return 0;
}

// The first addition with a matching id wins; without one the outputs stay untouched.
int nestegg_packet_additional_data(nestegg_packet* packet, unsigned int id, unsigned char** data, size_t* length) {
    if (packet == nullptr || data == nullptr || length == nullptr) return -1;
    for (const NeAddition* addition = packet->additions; addition != nullptr; addition = addition->next) {
        if (addition->id != id) continue;
        *data = addition->data.data;
        *length = addition->data.size;
        return 0;
    }
    return -1;
}

}  // extern "C"
