using System;
using System.Runtime.InteropServices;

namespace Ostrel
{
    /// <summary>What an exception that a callback let out was, and where.</summary>
    public sealed class CallbackExceptionEventArgs : EventArgs
    {
        internal CallbackExceptionEventArgs(string callback, Exception exception)
        {
            Callback = callback;
            Exception = exception;
        }

        /// <summary>"DefaultDeviceChanged", "SpeakerTypeChangedInRegistry", "DeviceAdded" or
        /// "TraceListener".</summary>
        public string Callback { get; private set; }

        /// <summary>The exception the callback let out.</summary>
        public Exception Exception { get; private set; }
    }

    /// <summary>The library as a whole: its version, its diagnostic texts, and the exceptions
    /// that the host's callbacks let out.</summary>
    public static class Library
    {
        private static readonly Native.TextCallback TraceThunk = OnTrace;
        private static readonly IntPtr TracePointer = Marshal.GetFunctionPointerForDelegate(TraceThunk);
        private static readonly object TraceGate = new object();
        private static GCHandle traceListener;
        [ThreadStatic] private static bool inTraceListener;

        internal static bool InTraceListener { get { return inTraceListener; } }

        /// <summary>The version of the library headers this assembly was made for.</summary>
        public static Version BindingVersion
        {
            get { return MakeVersion(BuildInfo.HeaderVersion); }
        }

        /// <summary>The version of the library that is loaded, which may be a later one than
        /// <see cref="BindingVersion"/>.</summary>
        public static Version Version
        {
            get { return MakeVersion(Native.ostrel_version()); }
        }

        /// <summary>Raised, on the thread where it happened, for each exception that a
        /// callback or the trace listener let out on a library thread; the library never sees
        /// it. With no handler the exception is written to System.Diagnostics.Trace.</summary>
        public static event EventHandler<CallbackExceptionEventArgs> CallbackException;

        /// <summary>Sends the library's diagnostic texts ("AudioNotify, reg path is ...",
        /// "Read speaker type: 2", ...) to <paramref name="listener"/>, or discards them for
        /// null. May be called at any time, from any thread but the listener's own (that throws
        /// <see cref="InvalidOperationException"/>, since it would wait for itself). Once it
        /// has returned, the listener it replaced is not running and will not be called.</summary>
        /// <remarks>The listener is called on whichever thread of the library or the host sends
        /// the text, possibly on several at once, and must return promptly. It may call the
        /// library (the texts that this sends come to it too), except to set the listener or to
        /// shut down or dispose of a service: each of those waits for the calls in progress,
        /// this one among them, and throws <see cref="InvalidOperationException"/>
        /// instead.</remarks>
        public static void SetTraceListener(Action<string> listener)
        {
            if (inTraceListener)
                throw new InvalidOperationException("The trace listener cannot be set from inside a trace listener: the library would wait for the very call that sets it.");
            lock (TraceGate)
            {
                GCHandle replaced = traceListener;
                if (listener == null)
                {
                    Native.ostrel_set_trace_listener(IntPtr.Zero, IntPtr.Zero);
                    traceListener = default(GCHandle);
                }
                else
                {
                    GCHandle context = GCHandle.Alloc(listener);
                    try
                    {
                        Native.ostrel_set_trace_listener(TracePointer, GCHandle.ToIntPtr(context));
                    }
                    catch
                    {
                        context.Free();
                        throw;
                    }
                    traceListener = context;
                }
                // The library no longer calls the replaced listener, nor runs a call of it.
                if (replaced.IsAllocated) replaced.Free();
            }
        }

        internal static void ReportCallbackException(string callback, Exception exception)
        {
            try
            {
                EventHandler<CallbackExceptionEventArgs> handlers = CallbackException;
                if (handlers != null)
                    handlers(null, new CallbackExceptionEventArgs(callback, exception));
                else
                    System.Diagnostics.Trace.TraceError("Ostrel: the host's " + callback + " threw: " + exception);
            }
            catch
            {
                // The report itself failed: there is no one left to tell, and the library's
                // thread must go on.
            }
        }

        private static void OnTrace(IntPtr context, IntPtr text)
        {
            bool outer = inTraceListener;
            try
            {
                Action<string> listener = (Action<string>)GCHandle.FromIntPtr(context).Target;
                string copied = Marshal.PtrToStringUni(text) ?? "";
                inTraceListener = true;
                listener(copied);
            }
            catch (Exception e)
            {
                ReportCallbackException("TraceListener", e);
            }
            finally
            {
                inTraceListener = outer;
            }
        }

        private static Version MakeVersion(int version)
        {
            return new Version(version / 1000000, version / 1000 % 1000, version % 1000);
        }
    }
}
