"""The fleet's shared state on the control machine, for the role's tasks:

  op: settings  reads once per run what holds for the whole run (run_once):
             the fleet-wide settings, the lock's lease, and refuses a
             results folder that AWX throws away with its job;
  op: lock   takes the run lock of the results folder for this run of
             ansible-playbook (the worker's parent process), or with a
             lease that the summary callback renews, or fails naming the
             run that holds it;
  op: take   waits for a place in the window of migrations running at once
             (at most `bound`), until `timeout` seconds after the host got
             in line, and sums up a host that gets none (not-attempted);
  op: brake  looks at the brake once more right before a start, and sums
             up a host that it holds (not-attempted);
  op: hold   counts a migration found already running, whatever the bound;
  op: queue  puts a host to start in line, at its place in the inventory;
  op: free   gives the place back when the migration ended, or keeps it
             taken when the run gave up on a copy that goes on (with
             give_back, for a host that held one), and points the link
             `link` at `link_to`: results/<host> at the host's latest files;
  op: running  names the hosts that the window of the latest run counts as
             running, for stop.yml to visit first.

It runs on the control machine only and never touches the host.
"""
import getpass
import importlib.util
import os
import socket
import time
import uuid

from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

display = Display()

_FLEET = os.path.join(os.path.dirname(__file__), "..", "filter_plugins", "lumaport_fleet.py")


def _fleet():
    spec = importlib.util.spec_from_file_location("lumaport_role_fleet", _FLEET)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _not_started(result, message):
    """A host that got no place, or met the brake, is summed up as not
    started in this run. Given as a result, not as a fact: facts that an
    action returns go into a persistent fact cache (AWX's fact storage,
    jsonfile), and a later run would find the host summed up before it
    looked at it."""
    result["outcome"] = {"result": "not-attempted", "status": {}, "message": message}
    return result


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = False

    @staticmethod
    def _settings(result, args, task_vars, fleet):
        playbook = args.get("playbook", "")
        settings = dict(args.get("settings") or {})
        job = fleet.awx_job(os.environ, task_vars)
        refusal = fleet.state_refusal(job, settings.get("lumaport_results_dir", ""), task_vars.get("playbook_dir", ""))
        if refusal:
            result.update(failed=True, msg=refusal)
            return result
        if playbook == "migrate":
            advice = fleet.forks_advice(task_vars.get("ansible_forks"), settings.get("lumaport_concurrency"),
                                        len(task_vars.get("ansible_play_hosts_all") or []))
            if advice:
                result["warnings"] = [advice]
        # A pid means nothing on another controller, nor in AWX's containers.
        lease = int(args.get("lease") or 0) or (300 if job else 0)
        result["ansible_facts"] = {"_lumaport_fleet": {
            "host": task_vars.get("inventory_hostname", ""), "settings": settings, "lease": lease, "job": job}}
        return result

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        result["changed"] = False
        args = self._task.args
        fleet = _fleet()
        op = args["op"]
        host = (task_vars or {}).get("inventory_hostname", "")

        if op == "settings":
            return self._settings(result, args, task_vars or {}, fleet)

        if op == "lock":
            path = args["path"]
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            # Workers are forked by ansible-playbook itself, which the summary
            # callback runs in and releases the lock from (and renews a lease).
            pid = os.getppid()
            lease = int(args.get("lease") or 0)
            owner = uuid.uuid4().hex if lease else ""
            holder = fleet.take_lock(path, pid, getpass.getuser(), args.get("playbook", ""), lease=lease,
                                     owner=owner, controller=socket.gethostname(), job=str(args.get("job") or ""))
            if holder is not None:
                result.update(failed=True, msg=fleet.printable(
                    "another run works on the results folder %s: %s. Wait for it to end, or stop it "
                    "(its own Ctrl-C); a lock whose %s is taken over by itself"
                    % (os.path.dirname(path), fleet.describe(holder),
                       "lease ran out" if "expires" in holder else "process is gone")))
                return result
            result["ansible_facts"] = {"lumaport_lock": {"path": path, "pid": pid, "owner": owner, "lease": lease}}
            return result

        if op == "running":
            result["hosts"] = fleet.running_in_window(args["results"])
            return result

        path = args["ledger"]
        if op == "brake":
            # A place taken seconds before stop.yml put the brake on: the
            # start has not begun, so it does not begin.
            reason = fleet.braked(path, args.get("brake", ""))
            if reason:
                return _not_started(result, (
                    "not started: stop.yml put the brake on as this host was about to start; the next migrate.yml "
                    "starts it" if reason == fleet.BRAKED else reason))
            return result
        if op == "hold":
            fleet.take_slot(path, host, 0, force=True)
            return result
        if op == "queue":
            fleet.queue_for_slot(path, host, args["rank"])
            return result
        if op == "free":
            if boolean(args.get("give_back", True)):
                result["stop"] = fleet.free_slot(path, host, still_running=boolean(args.get("still_running", False)),
                                                 failed=boolean(args.get("failed", False)),
                                                 max_fail=args.get("max_fail"))
            if args.get("link"):
                # The summary must still come out: a link that cannot be made
                # costs only the link.
                try:
                    fleet.point_link(args["link"], args["link_to"])
                except OSError as fault:
                    result["link"] = str(fault)
            return result

        bound = int(args["bound"])
        # From the moment the host got in line: with fewer forks than hosts,
        # a host may get a fork to wait with only hours after that.
        limit = int(args.get("timeout", 86400))
        since = fleet.waiting_since(path, host)
        deadline = (time.time() if since is None else since) + limit
        interval = max(1, int(args.get("interval", 30)))
        told = False
        while True:
            state, detail = fleet.take_slot(path, host, bound, brake=args.get("brake", ""))
            if state != "full":
                result.update(slot=state, msg=detail if state == "stopped" else "")
                return _not_started(result, result["msg"]) if state != "taken" else result
            if time.time() >= deadline:
                fleet.leave_queue(path, host)
                result.update(slot="full", msg=(
                    "not started: lumaport_concurrency (%d) migrations still running (%s) %d s after this host "
                    "got in line (lumaport_wait_timeout); run the playbook again" % (bound, ", ".join(detail), limit)))
                return _not_started(result, result["msg"])
            if not told:
                display.display(fleet.printable("%s: waiting for one of the %d migrations running at once to end (%s)"
                                                % (host, bound, ", ".join(detail))))
                told = True
            time.sleep(interval)
