// placeholder until the package has code
namespace velk {}
