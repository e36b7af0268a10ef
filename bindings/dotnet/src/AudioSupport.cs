using System;

namespace Ostrel
{
    /// <summary>Questions about the machine's render endpoints, answered from the registry. Reads
    /// only.</summary>
    /// <remarks>Threads: the queries may run on several threads at once, each using COM as its
    /// calling thread has it; <see cref="Dispose"/> must not run while a query on the same object
    /// does (a query still running keeps the helper until it returns). Dispose is the C++ class's
    /// Dispose and its destruction in one: no query works after it.</remarks>
    public sealed class AudioSupport : IDisposable
    {
        private readonly SupportHandle handle;

        /// <exception cref="InvalidOperationException">The library could not make the helper.</exception>
        public AudioSupport()
        {
            SupportHandle made = Native.ostrel_support_create();
            if (made.IsInvalid)
            {
                made.Dispose();
                throw new InvalidOperationException("The library could not make the query helper.");
            }
            handle = made;
        }

        /// <summary>The render endpoint GUID in braces whose APO settings path equals
        /// <paramref name="apoRegPath"/> without regard to letter case, or empty text; the first
        /// endpoint in registry order wins.</summary>
        public string GetEndpointGuidFromAPOEndpoint(string apoRegPath)
        {
            Text.Argument(apoRegPath, "apoRegPath");
            SupportHandle support = Open();
            return Text.Read((char[] buffer, ref UIntPtr chars) =>
                Native.ostrel_support_get_endpoint_guid_from_apo_endpoint(support, apoRegPath, buffer, ref chars));
        }

        /// <summary>Whether any render endpoint carries <paramref name="vendorId"/> (for example
        /// "VEN_14F1") in one of its plain string device properties. The answer is cached for
        /// the pair (path, vendor id) for the life of the helper; the path only names the cache
        /// entry.</summary>
        public bool IsVendorID(string apoRegPath, string vendorId)
        {
            Text.Argument(apoRegPath, "apoRegPath");
            Text.Argument(vendorId, "vendorId");
            return Native.ostrel_support_is_vendor_id(Open(), apoRegPath, vendorId) != 0;
        }

        /// <summary>The form factor of the endpoint whose Core Audio id is
        /// <paramref name="deviceId"/>, or <see cref="FormFactor.NumFormFactors"/> when it cannot
        /// be decided.</summary>
        public FormFactor GetEndpointFormFactor(string deviceId)
        {
            Text.Argument(deviceId, "deviceId");
            return (FormFactor)Native.ostrel_support_get_endpoint_form_factor(Open(), deviceId);
        }

        /// <summary>Releases the helper. A second call does nothing.</summary>
        public void Dispose()
        {
            handle.Dispose();
        }

        private SupportHandle Open()
        {
            if (handle.IsClosed) throw new ObjectDisposedException(typeof(AudioSupport).Name);
            return handle;
        }
    }
}
