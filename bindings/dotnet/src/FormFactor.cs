namespace Ostrel
{
    /// <summary>What an endpoint plays through; the values are those of the C interface.</summary>
    public enum FormFactor
    {
        /// <summary>The machine's own speakers.</summary>
        InternalSpeakers = 0,
        /// <summary>Speakers plugged into the machine.</summary>
        ExternalSpeakers = 1,
        /// <summary>Headphones, a headset plugged into the jack included.</summary>
        Headphones = 2,
        /// <summary>Also the answer of a query that cannot decide; the speaker-type watcher never
        /// reports it.</summary>
        NumFormFactors = 3,
    }
}
