#!/usr/bin/python3
"""Speaks containerd's CRI (runtime.v1) the way the kubelet does, for the end-to-end tests:
the few calls that start a pod with a runtime handler, run a container in it, exec in it and
take the pod down. Protobuf is encoded by hand (Debian packages no CRI bindings); only the
fields used here are written.

usage: e2e_cri.py SOCKET run-pod POD_JSON            prints the pod sandbox id
       e2e_cri.py SOCKET create POD_ID CONTAINER_JSON   prints the container id
       e2e_cri.py SOCKET start CONTAINER_ID
       e2e_cri.py SOCKET exec CONTAINER_ID ARG...    the process's output; exits with its status
       e2e_cri.py SOCKET stop-pod POD_ID             stops and removes the pod and its containers
POD_JSON: {"name", "uid", "namespace", "annotations", "handler", "cgroupParent"};
CONTAINER_JSON: {"name", "image", "command", "mounts": [[host, container]], "pod": POD_JSON}.
A failed call prints the gRPC status and its message on stderr and exits 1.
"""
import json
import sys

import grpc


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, value):
    if isinstance(value, bool):
        return varint(num << 3) + varint(int(value))
    if isinstance(value, int):
        return varint(num << 3) + varint(value & 0xFFFFFFFFFFFFFFFF)
    if isinstance(value, str):
        value = value.encode()
    return varint(num << 3 | 2) + varint(len(value)) + value


def message(*fields):
    return b"".join(field(n, v) for n, v in fields if v is not None)


def string_map(num, m):
    return b"".join(field(num, message((1, k), (2, v))) for k, v in sorted(m.items()))


def decode(data):
    """Field number -> list of values (ints for varints, bytes for length-delimited)."""
    out, i = {}, 0
    while i < len(data):
        key, i = read_varint(data, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            v, i = read_varint(data, i)
        elif wire == 2:
            n, i = read_varint(data, i)
            v, i = data[i:i + n], i + n
        elif wire == 5:
            v, i = data[i:i + 4], i + 4
        elif wire == 1:
            v, i = data[i:i + 8], i + 8
        else:
            raise ValueError("wire type %d" % wire)
        out.setdefault(num, []).append(v)
    return out


def read_varint(data, i):
    shift = n = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


NODE = 2  # NamespaceMode: the pod shares the host's network, so no CNI is needed.


def pod_config(p):
    metadata = message((1, p["name"]), (2, p["uid"]), (3, p.get("namespace", "default")), (4, 0))
    namespaces = message((1, NODE))
    security = message((1, namespaces))
    linux = message((1, p.get("cgroupParent", "")), (2, security))
    # No hostname: a pod on the host network shares the host's UTS namespace too.
    return (message((1, metadata)) + string_map(7, p.get("annotations", {})) +
            message((8, linux)))


def call(channel, method, request):
    rpc = channel.unary_unary("/runtime.v1.RuntimeService/" + method,
                              request_serializer=lambda b: b, response_deserializer=lambda b: b)
    try:
        return decode(rpc(request, timeout=60))
    except grpc.RpcError as e:
        sys.stderr.write("%s: %s: %s\n" % (method, e.code().name, e.details()))
        sys.exit(1)


def main(argv):
    sock, cmd, args = argv[1], argv[2], argv[3:]
    channel = grpc.insecure_channel("unix://" + sock)
    if cmd == "run-pod":
        p = json.loads(args[0])
        r = call(channel, "RunPodSandbox", message((1, pod_config(p)), (2, p.get("handler", ""))))
        print(r[1][0].decode())
    elif cmd == "create":
        pod, c = args[0], json.loads(args[1])
        mounts = b"".join(field(7, message((1, dst), (2, src))) for src, dst in c.get("mounts", []))
        config = (message((1, message((1, c["name"]), (2, 0))), (2, message((1, c["image"])))) +
                  b"".join(field(3, a) for a in c["command"]) + mounts)
        r = call(channel, "CreateContainer", message((1, pod), (2, config), (3, pod_config(c["pod"]))))
        print(r[1][0].decode())
    elif cmd == "start":
        call(channel, "StartContainer", message((1, args[0])))
    elif cmd == "exec":
        request = message((1, args[0])) + b"".join(field(2, a) for a in args[1:]) + message((3, 30))
        r = call(channel, "ExecSync", request)
        sys.stdout.buffer.write(r.get(1, [b""])[0])
        sys.stderr.buffer.write(r.get(2, [b""])[0])
        sys.exit(r.get(3, [0])[0])
    elif cmd == "stop-pod":
        call(channel, "StopPodSandbox", message((1, args[0])))
        call(channel, "RemovePodSandbox", message((1, args[0])))
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv)
