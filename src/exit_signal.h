// The exit signals: SIGINT ends the process with status 0 after "Catch a exit signal", printed
// by a waiter thread of each process; SIGPIPE is only reported. The fork steps that give a
// forked child a waiter of its own.
#pragma once

#include <signal.h>

#include <cstdint>

// Before a fork: SIGINT held back in the forking thread (its mask before in *before), so that a
// SIGINT cannot reach the child while it still shares the parent's pipe.
void exit_signal_hold_for_fork(sigset_t *before);
// In the parent after the fork: the mask from before again.
void exit_signal_release_after_fork(const sigset_t *before);
// In the child, first thing after the fork: forgets the parent's pipe (its descriptors closed
// here), starts the child's own pipe and waiter, and restores the mask, so that a SIGINT that
// came meanwhile reaches them. False after a perror when the waiter cannot be started.
bool exit_signal_start_in_child(const sigset_t *before);
// The descriptors of this process's SIGINT pipe (-1 for none), for a child that keeps them.
void exit_signal_descriptors(int32_t fds[2]);
