using System;
using System.Runtime.InteropServices;

namespace Ostrel
{
    // A query helper's handle: ostrel_support_release once, when disposed of or, for a helper the
    // host dropped, when finalized. The marshaller keeps it open for the length of every call
    // that takes it, so the release never runs while a query on another thread uses it.
    internal sealed class SupportHandle : SafeHandle
    {
        private SupportHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        protected override bool ReleaseHandle()
        {
            Native.ostrel_support_release(handle);
            return true;
        }
    }

    // A service's handle, and the context its callbacks reach the host through. The release
    // waits for the callbacks still running, so the context is freed only after it, and the
    // static thunks the library calls (CallbackTarget) outlive every handle.
    internal sealed class NotifyHandle : SafeHandle
    {
        private GCHandle target;

        private NotifyHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }

        internal void Attach(GCHandle callbackTarget) { target = callbackTarget; }

        protected override bool ReleaseHandle()
        {
            // A service the host dropped without disposing of it is released here, on the
            // finalizer's thread: what its callbacks posted to a context is dropped as well.
            if (target.IsAllocated) ((CallbackTarget)target.Target).MarkClosed();
            Native.ostrel_notify_release(handle);
            if (target.IsAllocated) target.Free();
            return true;
        }
    }
}
