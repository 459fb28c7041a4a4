// The UI's pure helpers, as tables of cases: command splitting, port text, image references and
// the create call's body.

import { splitCommand } from "../../ui/dom.js";
import { formatPorts } from "../../ui/containers.js";
import { splitReference } from "../../ui/images.js";
import { buildRequest } from "../../ui/create.js";

function check(name, got, want) {
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`${name}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

export const tests = [
  {
    name: "commands split as a shell would, ports and references read as the daemon means them",
    async run() {
      for (const [text, want] of [
        ["sleep 600", ["sleep", "600"]],
        ["  sh   -c  'echo a  b'  ", ["sh", "-c", "echo a  b"]],
        ['echo "a \\"q\\" b" c\\ d', ["echo", 'a "q" b', "c d"]],
        ["echo '' x", ["echo", "", "x"]], // an empty quoted word is a word
        ["", []],
      ]) check(`splitCommand(${JSON.stringify(text)})`, splitCommand(text), want);

      check("ports", formatPorts([
        { IP: "0.0.0.0", PrivatePort: 80, PublicPort: 8080, Type: "tcp" },
        { IP: "::", PrivatePort: 80, PublicPort: 8080, Type: "tcp" }, // the IPv6 twin shows once
        { IP: "127.0.0.1", PrivatePort: 53, PublicPort: 5353, Type: "udp" },
        { PrivatePort: 9000, Type: "tcp" },
      ]), ["127.0.0.1:5353 → 53/udp", "8080 → 80/tcp", "9000/tcp"]);

      for (const [ref, want] of [
        ["alpine", { fromImage: "alpine", tag: "latest" }], // no tag would pull every tag
        ["alpine:3.19", { fromImage: "alpine", tag: "3.19" }],
        ["reg:5000/team/app", { fromImage: "reg:5000/team/app", tag: "latest" }],
        ["reg:5000/team/app:2", { fromImage: "reg:5000/team/app", tag: "2" }],
        ["app@sha256:abc", { fromImage: "app@sha256:abc", tag: "" }],
      ]) check(`splitReference(${ref})`, splitReference(ref), want);
    },
  },
  {
    name: "the create body carries ports, policy and TTY, and refuses what cannot be sent",
    async run() {
      const base = { image: "img", command: "", env: [], labels: [], ports: [], network: "none", restart: "no", tty: false };
      check("plain", buildRequest(base), { Image: "img", HostConfig: { RestartPolicy: { Name: "no" }, NetworkMode: "none" } });
      const full = buildRequest({ ...base, restart: "on-failure", retries: "3", tty: true, ports: [["127.0.0.1:8080", "80", "tcp"], ["", "53", "udp"]] });
      check("ports", [full.ExposedPorts, full.HostConfig.PortBindings], [
        { "80/tcp": {}, "53/udp": {} },
        { "80/tcp": [{ HostIp: "127.0.0.1", HostPort: "8080" }], "53/udp": [{ HostIp: "", HostPort: "" }] },
      ]);
      check("policy", full.HostConfig.RestartPolicy, { Name: "on-failure", MaximumRetryCount: 3 });
      check("tty", [full.Tty, full.OpenStdin], [true, true]);
      for (const [what, v, msg] of [
        ["env without a name", { ...base, env: [["", "x"]] }, "An environment variable needs a name."],
        ["container port", { ...base, ports: [["", "http", "tcp"]] }, 'Container port "http" is not a port number.'],
        ["host port", { ...base, ports: [["99999", "80", "tcp"]] }, 'Host port "99999" is not a port number.'],
      ]) {
        let got = "";
        try {
          buildRequest(v);
        } catch (e) {
          got = e.message;
        }
        check(what, got, msg);
      }
    },
  },
];

tests.push({
  name: "a container's status text ages between events as the daemon would word it",
  async run() {
    const { agedStatus } = await import("../../ui/containers.js");
    const t0 = 1_700_000_000_000;
    const min = 60_000;
    for (const [status, later, since, want] of [
      ["Up Less than a second", 5 * min, undefined, "Up 5 minutes"],
      ["Up 2 minutes (healthy)", 1 * min, undefined, "Up 3 minutes (healthy)"],
      ["Up About a minute (Paused)", 60 * min, undefined, "Up About an hour (Paused)"],
      ["Up 3 hours", 0, t0 - 30_000, "Up 30 seconds"], // an event's exact time wins over the text
      ["Exited (137) 5 seconds ago", 2 * min, undefined, "Exited (137) 2 minutes ago"],
      ["Created", 10 * min, undefined, "Created"],
      ["Restarting (1) 3 seconds ago", min, undefined, "Restarting (1) 3 seconds ago"],
    ]) check(`agedStatus(${status})`, agedStatus(status, t0, t0 + later, since), want);
  },
});
