"""An RTSP camera for the tests: GStreamer's RTSP server on loopback serving a
live H.264 test pattern at rtsp://127.0.0.1:PORT/cam, with basic
authentication when a user is given. Prints "ready" once it listens.
--address and --mount put it on another local address and path; --slices N
makes x264 code each 640x480 picture at 25 fps in N slices, as many IP
cameras do.

    rtsp_camera.py [--address A] [--mount /PATH] [--slices N] PORT [USER PASSWORD]
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

PIPELINE = ("( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
            "! rtph264pay name=pay0 pt=96 config-interval=1 )")
# One thread, so that the slices are the option's and not the threads'.
SLICED = ("( videotestsrc is-live=true pattern=smpte ! video/x-raw,width=640,height=480,framerate=25/1 "
          "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 threads=1 "
          "option-string=slices={slices} ! rtph264pay name=pay0 pt=96 config-interval=1 )")


def main():
    Gst.init(None)
    args = sys.argv[1:]
    address, mount, launch = "127.0.0.1", "/cam", PIPELINE
    while args and args[0] in ("--address", "--mount", "--slices"):
        if args[0] == "--address":
            address = args[1]
        elif args[0] == "--mount":
            mount = args[1]
        else:
            launch = SLICED.format(slices=int(args[1]))
        args = args[2:]
    port = args[0]
    server = GstRtspServer.RTSPServer()
    server.set_address(address)
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(True)
    if len(args) > 2:
        user, password = args[1], args[2]
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("viewer", "media.factory.access", True)
        permissions.add_permission_for_role("viewer", "media.factory.construct", True)
        factory.set_permissions(permissions)
    server.get_mount_points().add_factory(mount, factory)
    if server.attach(None) == 0:
        print("cannot listen", flush=True)
        sys.exit(1)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
