// The order of the locks that are held across a wait, from the orchestrator
// down to the instance store, in one place: a task that holds one of them may
// take only the ones below it, never one above, so no two tasks can each wait
// for a lock the other holds. Every other header that holds one of these
// locks points here instead of giving an order of its own.
//
//   1. lifecycle  Orchestrator::Shared::lifecycle (orchestrator_shared.h), an
//                 AsyncMutex shared with Maintenance. Guards the orchestrator's
//                 running state: the loops' slots being filled and emptied and
//                 the reconciler's start and stop, so that start, stop, restart
//                 and the resets run one at a time. Taken by Orchestrator::start,
//                 stop and restart (lifecycle.cc) and by the three resets
//                 (Maintenance::lock_stopped, maintenance.cc), each for its
//                 whole run. Under it: the first start's restore of the stored
//                 manifest (the manifest lock), the reconciler's start and stop
//                 (the loop lock), a reset's forgetting of the manifest (the
//                 manifest lock).
//   2. loop       Reconciler::loop_mu_ (reconciler/loop/reconciler.h), an
//                 AsyncMutex. Guards the reconciliation loop's task: a start and
//                 a stop of the loop exclude each other. Taken by
//                 Reconciler::start and Reconciler::stop (reconciler_loop.cc)
//                 for their whole run. Under it, stop waits for the loop's last
//                 pass (which holds the manifest lock) to end and then stops
//                 every service (the service locks).
//   3. manifest   Reconciler::manifest_lock_ (reconciler/loop/reconciler.h), an
//                 AsyncRwLock. Guards the active manifest and what is made from
//                 it (the stop definitions, the runtime hashes): it never changes
//                 under a pass. Taken for reading by a pass (Reconciler::reconcile,
//                 reconciler_pass.cc) from just after its discovery to its end;
//                 for writing by set_manifest, set_manifest_soon's task and
//                 clear_manifest (reconciler.cc), only to replace the manifest.
//                 Nobody takes it twice. The views, the logs, the status and the
//                 health check on request take none of it. Under it: the pass's
//                 health saves and the starts, restarts and stops it waits for
//                 (the service locks).
//   4. service    one AsyncMutex per service name, ServiceLocks
//                 (reconciler/controller/service_locks.h), handed out by
//                 ServiceController::lock_service. Guards one service's
//                 instance and its marker: its start, stop and restart never
//                 interleave. Taken by the controller's start, stop, restart and
//                 its stop of what no marker records (controller.cc,
//                 controller_stop.cc), by discovery's clean-up of a dead
//                 instance (reconciler/discovery/discovery_cleanup.cc) and by
//                 the reconciler's health save (reconciler_service.cc). No one
//                 holds two names' locks at once. Under it: marker loads, saves
//                 and listings (a start's port check lists every marker: the
//                 store scan) and the static server table's lock.
//   5. store scan InstanceStore::scan_mu_ (reconciler/state/instance_store.h),
//                 a std::mutex held on a blocking-pool thread across the file
//                 work of one listing of the service directories, so that
//                 callers who found the cached listing stale together wait for
//                 one scan. Taken by InstanceStore::list_markers_blocking (and
//                 list_markers, which runs it on the pool). Under it: the store's
//                 cache lock (mu_) and memo lock (memo_mu_), in that order.
//
// Between 1 and 3 also sits the orchestrator's restore guard
// (Orchestrator::Shared::restored), held by the first start's restore across
// the restored manifest's hand-over. The orchestrator's other guards (the
// loops' slots, the last LAN address, the refresh failure count) take no
// lock of this list while they are held.
//
// Every other lock is short: a std::mutex (the reconciler's state_mu_ and
// kept_mu_, the due times', the exit book's, discovery's, the controller's
// refused sources', the store's temporaries') or the static server table's
// AsyncRwLock, held only for work in memory (the table's to put in, take out
// or read one entry), never across a wait, and taking no lock of the list
// above. Any of them may be taken under any lock of the list.
#pragma once
