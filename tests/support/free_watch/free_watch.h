// Counts how often one heap record is deleted, so that a test of a record shared by reference count sees a
// missing or a second free instead of a leak or a crash somewhere later.
//
// The test program that links this library has its global operator new and delete replaced (malloc and free
// underneath, so sanitizer builds stay consistent). While a record is watched, deleting it only counts: its
// memory is kept until the watch ends, so a second delete is counted rather than freeing memory twice, and
// the address cannot be handed out again meanwhile. One record at a time; any thread may delete it.
#pragma once

// Starts counting the deletes of `record` (a pointer from new).
void free_watch_begin(const void* record);
// The deletes counted so far.
int free_watch_count();
// Stops watching; returns the count and gives the record's memory back when it was deleted.
int free_watch_end();
