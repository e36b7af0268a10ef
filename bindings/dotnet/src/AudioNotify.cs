using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Ostrel
{
    /// <summary>The notification service: tells the host of default-device changes, device
    /// arrivals and speaker-type changes of the endpoint that it shows, and answers questions
    /// about endpoints.</summary>
    /// <remarks>
    /// <para>Threads: the host creates, queries, shuts down and disposes of the service from its
    /// own thread, with COM initialised there (a .NET host's UI thread is an STA thread), and
    /// does not call one service from several threads at once; <see cref="RegistryPath"/> alone
    /// may be read from any thread. <see cref="INotificationCallback"/> says on which thread each
    /// callback comes.</para>
    /// <para><see cref="ShutdownNotifications"/> and <see cref="Dispose"/> wait, without time-out,
    /// for the callbacks still running: once either has returned, no callback of this service is
    /// running or will come, posted ones included. Neither may be called from inside one of the
    /// service's own callbacks on a library thread, nor from inside the trace listener (each
    /// would wait for itself); that throws <see cref="InvalidOperationException"/>.</para>
    /// <para>Dispose of the service when done with it: this is the C++ class's Dispose and its
    /// destruction in one, and no operation works after it. A service the host drops without
    /// disposing of it goes on calling the host until the garbage collector finalizes it, and is
    /// then released on the finalizer's thread.</para>
    /// </remarks>
    public sealed class AudioNotify : IDisposable
    {
        private readonly NotifyHandle handle;
        private readonly CallbackTarget target;

        /// <summary>Starts a service for the endpoint whose APO settings path is
        /// <paramref name="registryPath"/>, its callbacks on library threads.</summary>
        public AudioNotify(INotificationCallback callback, string registryPath, bool registerForDeviceNotifications,
                           bool monitorEpSettings)
            : this(callback, registryPath, registerForDeviceNotifications, monitorEpSettings, null)
        {
        }

        /// <summary>Starts a service for the endpoint whose APO settings path is
        /// <paramref name="registryPath"/>: the speaker-type watcher always, device notifications
        /// when <paramref name="registerForDeviceNotifications"/>, and the headset watcher when
        /// <paramref name="monitorEpSettings"/>.</summary>
        /// <param name="callback">The host's side; null for none.</param>
        /// <param name="registryPath">The APO settings path of the host's endpoint.</param>
        /// <param name="registerForDeviceNotifications">Whether to report default-device changes and arrivals.</param>
        /// <param name="monitorEpSettings">Whether to start the headset watcher.</param>
        /// <param name="deliverOn">Where the callbacks run: null for the library's threads, or a
        /// context such as the UI thread's (SynchronizationContext.Current there), to which
        /// each call is posted.</param>
        /// <exception cref="InvalidOperationException">The library could not start the service.</exception>
        public AudioNotify(INotificationCallback callback, string registryPath, bool registerForDeviceNotifications,
                           bool monitorEpSettings, SynchronizationContext deliverOn)
        {
            Text.Argument(registryPath, "registryPath");
            target = new CallbackTarget(callback, deliverOn);
            GCHandle context = GCHandle.Alloc(target);
            Native.Callbacks callbacks = new Native.Callbacks
            {
                Size = new UIntPtr((uint)Marshal.SizeOf(typeof(Native.Callbacks))),
                Context = GCHandle.ToIntPtr(context),
                DefaultDeviceChanged = CallbackTarget.DefaultDeviceChangedPointer,
                SpeakerTypeChangedInRegistry = CallbackTarget.SpeakerTypeChangedPointer,
                DeviceAdded = CallbackTarget.DeviceAddedPointer,
            };
            NotifyHandle made = null;
            try
            {
                // Callbacks may come before this returns: the context is ready for them.
                made = Native.ostrel_notify_create(ref callbacks, registryPath, registerForDeviceNotifications ? 1 : 0,
                                                   monitorEpSettings ? 1 : 0);
            }
            finally
            {
                if (made == null || made.IsInvalid) context.Free();
            }
            if (made.IsInvalid)
            {
                made.Dispose();
                throw new InvalidOperationException("The library could not start the service.");
            }
            made.Attach(context);
            handle = made;
        }

        /// <summary>The APO settings path given to the constructor, unchanged. Safe from any
        /// thread until the service is disposed of.</summary>
        public string RegistryPath
        {
            get
            {
                NotifyHandle notify = Open();
                return Text.Read((char[] buffer, ref UIntPtr chars) => Native.ostrel_notify_registry_path(notify, buffer, ref chars));
            }
        }

        /// <summary>Withdraws the device notifications and stops the watchers, waiting for the
        /// callbacks still running; afterwards no callback comes and the queries still answer.
        /// May be repeated.</summary>
        /// <exception cref="InvalidOperationException">Called from inside one of this service's
        /// callbacks on a library thread, or from inside the trace listener.</exception>
        public void ShutdownNotifications()
        {
            NotifyHandle notify = Open();
            RefuseInsideOwnCallback();
            target.Close();
            Native.ostrel_notify_shutdown_notifications(notify);
        }

        /// <summary>The form factor of the service's own endpoint: the driver's flags, then the
        /// codec's headphone state for a "VEN_14F1" or "VEN_111D" codec.
        /// <paramref name="apoRegPath"/> names only the vendor-id cache entries used.
        /// <see cref="FormFactor.NumFormFactors"/> when undecided.</summary>
        public FormFactor GetEndpointFormFactor(string apoRegPath)
        {
            Text.Argument(apoRegPath, "apoRegPath");
            return (FormFactor)Native.ostrel_notify_get_endpoint_form_factor(Open(), apoRegPath);
        }

        /// <summary>The form factor of the default render endpoint of the multimedia role, from
        /// its driver flags.</summary>
        public FormFactor GetEndpointFormFactor()
        {
            return (FormFactor)Native.ostrel_notify_get_default_endpoint_form_factor(Open());
        }

        /// <summary>Whether <paramref name="deviceId"/>, an endpoint GUID in braces, names the
        /// default render endpoint of the console role (letter case ignored); false also when
        /// the test fails.</summary>
        public bool IsDefaultEndpoint(string deviceId)
        {
            Text.Argument(deviceId, "deviceId");
            return Native.ostrel_notify_is_default_endpoint(Open(), deviceId) != 0;
        }

        /// <summary>Writes each render endpoint's preset file path into its device properties,
        /// where the file exists and the endpoint allows it. Works before and after
        /// <see cref="ShutdownNotifications"/>.</summary>
        public void SetupConfigFiles()
        {
            Native.ostrel_notify_setup_config_files(Open());
        }

        /// <summary>Shuts the service down as <see cref="ShutdownNotifications"/> does and
        /// releases it. A second call does nothing.</summary>
        /// <exception cref="InvalidOperationException">Called from inside one of this service's
        /// callbacks on a library thread, or from inside the trace listener.</exception>
        public void Dispose()
        {
            if (handle.IsClosed) return;
            RefuseInsideOwnCallback();
            target.Close();
            // The shutdown first: should a call on another thread still hold the handle open, its
            // release comes when that call ends, but no callback comes once this has returned.
            Native.ostrel_notify_shutdown_notifications(handle);
            handle.Dispose();
        }

        private NotifyHandle Open()
        {
            if (handle.IsClosed) throw new ObjectDisposedException(typeof(AudioNotify).Name);
            return handle;
        }

        private void RefuseInsideOwnCallback()
        {
            if (target.IsRunningOnThisThread)
                throw new InvalidOperationException("A service cannot be shut down from inside its own callback: the shutdown waits for the callbacks still running, this one included.");
            if (Library.InTraceListener)
                throw new InvalidOperationException("A service cannot be shut down from inside the trace listener: the shutdown waits for the listener's calls in progress, this one among them.");
        }
    }
}
