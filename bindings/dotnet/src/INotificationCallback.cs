namespace Ostrel
{
    /// <summary>The host's side of an <see cref="AudioNotify"/> service.</summary>
    /// <remarks>
    /// <para>Without a <see cref="System.Threading.SynchronizationContext"/> given to the service,
    /// the calls come on threads of the platform and of the library, never on the host's own
    /// thread and never from inside a call the host made: <see cref="DefaultDeviceChanged"/> and
    /// <see cref="DeviceAdded"/> on the platform's notification thread,
    /// <see cref="SpeakerTypeChangedInRegistry"/> on the service's speaker-type watcher thread.
    /// They may come before the service's constructor has returned, and two of them may run at the
    /// same time on different threads. On those threads a method must return promptly, and must
    /// not shut down or dispose of its own service (that would wait for itself:
    /// <see cref="System.InvalidOperationException"/> says so instead), nor wait for the host's
    /// thread while that thread disposes of the service.</para>
    /// <para>With a context, each call is posted to it and runs there, as a UI event handler
    /// does; the service may then be disposed of from inside a call.</para>
    /// <para>An exception that a method lets out on a library thread is caught and reported
    /// through <see cref="Library.CallbackException"/>; it never reaches the library.</para>
    /// </remarks>
    public interface INotificationCallback
    {
        /// <summary>The default device changed. <paramref name="deviceId"/> is the endpoint id of
        /// the new default device, or empty when no device is left. Every flow and role is
        /// reported, without telling which.</summary>
        void DefaultDeviceChanged(string deviceId);

        /// <summary>The speaker type of the service's endpoint changed.
        /// <paramref name="regPath"/> is always the service's own APO settings path.</summary>
        void SpeakerTypeChangedInRegistry(string regPath, FormFactor newFormFactor);

        /// <summary>A device arrived; <paramref name="deviceId"/> is its endpoint id.</summary>
        void DeviceAdded(string deviceId);
    }
}
