// A plain record that one thread rewrites while others read it: one mutex per
// record. Readers work on a copy taken under it, writers change the record
// under it, and nothing that sends or may block runs while it is held.
#pragma once

#include <mutex>

template <class Record>
Record copy_under(std::mutex &lock, const Record &record)
{
    std::lock_guard<std::mutex> hold(lock);
    return record;
}

template <class Record, class Fn>
auto change_under(std::mutex &lock, Record &record, Fn &&fn)
{
    std::lock_guard<std::mutex> hold(lock);
    return fn(record);
}
