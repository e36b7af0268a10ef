using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Ostrel
{
    // What a service's callbacks reach: the host's callback object and, if given, the context
    // that the calls are posted to. The library calls three static thunks with a GCHandle of this
    // object as its context; the thunks are static so that no delegate the library may still call
    // can ever be collected, whatever the garbage collector does with the service.
    internal sealed class CallbackTarget
    {
        private static readonly Native.TextCallback DefaultDeviceChangedThunk = OnDefaultDeviceChanged;
        private static readonly Native.SpeakerTypeCallback SpeakerTypeChangedThunk = OnSpeakerTypeChanged;
        private static readonly Native.TextCallback DeviceAddedThunk = OnDeviceAdded;

        internal static readonly IntPtr DefaultDeviceChangedPointer = Marshal.GetFunctionPointerForDelegate(DefaultDeviceChangedThunk);
        internal static readonly IntPtr SpeakerTypeChangedPointer = Marshal.GetFunctionPointerForDelegate(SpeakerTypeChangedThunk);
        internal static readonly IntPtr DeviceAddedPointer = Marshal.GetFunctionPointerForDelegate(DeviceAddedThunk);

        // The target whose callback runs on this thread, if any: its service must not be shut
        // down from here, since the shutdown would wait for this very call.
        [ThreadStatic] private static CallbackTarget running;

        private readonly INotificationCallback callback;
        private readonly SynchronizationContext context;
        // Held while a posted call runs, and by the shutdown while it marks the target closed:
        // once the shutdown has returned, no posted call is running or will run.
        private readonly object gate = new object();
        private volatile bool closed;

        internal CallbackTarget(INotificationCallback callback, SynchronizationContext context)
        {
            this.callback = callback;
            this.context = context;
        }

        internal bool IsRunningOnThisThread { get { return running == this; } }

        // No call reaches the host after this returns; one running in the context is waited for.
        internal void Close()
        {
            lock (gate) closed = true;
        }

        // The finalizer's form of Close, which must not wait for the host's context.
        internal void MarkClosed() { closed = true; }

        private static void OnDefaultDeviceChanged(IntPtr context, IntPtr deviceId)
        {
            Dispatch(context, "DefaultDeviceChanged", deviceId, 0);
        }

        private static void OnSpeakerTypeChanged(IntPtr context, IntPtr regPath, int newFormFactor)
        {
            Dispatch(context, "SpeakerTypeChangedInRegistry", regPath, newFormFactor);
        }

        private static void OnDeviceAdded(IntPtr context, IntPtr deviceId)
        {
            Dispatch(context, "DeviceAdded", deviceId, 0);
        }

        // Runs on a library thread, inside the library's call: nothing may leave it.
        private static void Dispatch(IntPtr context, string name, IntPtr text, int formFactor)
        {
            CallbackTarget target = null;
            try
            {
                target = (CallbackTarget)GCHandle.FromIntPtr(context).Target;
                if (target.callback == null || target.closed) return;
                // The text is valid during the library's call only.
                string copied = Marshal.PtrToStringUni(text) ?? "";
                if (target.context == null)
                {
                    target.Call(name, copied, formFactor, true);
                }
                else
                {
                    target.context.Post(state => target.CallPosted(name, copied, formFactor), null);
                }
            }
            catch (Exception e)
            {
                Library.ReportCallbackException(name, e);
            }
        }

        private void CallPosted(string name, string text, int formFactor)
        {
            lock (gate)
            {
                if (closed) return;
                Call(name, text, formFactor, false);
            }
        }

        private void Call(string name, string text, int formFactor, bool onLibraryThread)
        {
            CallbackTarget outer = running;
            if (onLibraryThread) running = this;
            try
            {
                switch (name)
                {
                    case "DefaultDeviceChanged": callback.DefaultDeviceChanged(text); break;
                    case "SpeakerTypeChangedInRegistry": callback.SpeakerTypeChangedInRegistry(text, (FormFactor)formFactor); break;
                    default: callback.DeviceAdded(text); break;
                }
            }
            catch (Exception e)
            {
                // In the host's context an exception goes where that context sends it, as from
                // any event handler there; on a library thread it must not reach the library.
                if (!onLibraryThread) throw;
                Library.ReportCallbackException(name, e);
            }
            finally
            {
                running = outer;
            }
        }
    }
}
